#pragma once
// A loopback HTTP proxy that answers every CONNECT with a tunnel to one local port, whatever host
// the client named: pointed at by a client's proxy setting, it lets a test reach a fake of a real
// site ("https://claude.ai/...") served by a TestServer, over TLS with the test CA's leaf. It
// remembers the targets it was asked for. Runs on threads of its own; nothing leaves loopback.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelp_testing {

class ConnectRouter {
 public:
  explicit ConnectRouter(std::uint16_t target_port);
  ~ConnectRouter();
  ConnectRouter(const ConnectRouter&) = delete;
  ConnectRouter& operator=(const ConnectRouter&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  // The next `n` CONNECTs are answered 502, as a proxy that cannot reach the host answers.
  void refuse_next(int n);
  // The CONNECT targets seen so far ("claude.ai:443").
  std::vector<std::string> targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp_testing
