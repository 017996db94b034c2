#pragma once
// Registers the running executable as the browser extension's native-messaging host with the
// installed Chromium-family browsers; failures are logged, never fatal.
namespace kelp_app {

void register_native_host();

}  // namespace kelp_app
