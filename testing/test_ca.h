#pragma once
// A throwaway certificate authority made in the test: its certificate, and one leaf certificate
// with its key for "localhost", 127.0.0.1 and the chat sites' and API hosts (claude.ai,
// chatgpt.com, api.openai.com, api.anthropic.com; reached through a ConnectRouter), signed by it.
// ECDSA P-256, valid for a day.
#include <string>

namespace kelp_testing {

struct TestCa {
  std::string ca_pem;    // the authority's certificate
  std::string leaf_pem;  // the server's certificate
  std::string key_pem;   // the server's private key

  static TestCa make();
};

}  // namespace kelp_testing
