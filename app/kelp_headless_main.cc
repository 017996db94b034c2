// kelp-headless: Kelp's gateway without the desktop shell, until SIGINT or SIGTERM.
#include <iostream>

#include "app/headless.h"

int main() {
  kelp_app::setup_logging();
  auto kelp = kelp_app::Headless::start(kelp_config::Paths::from_env(), std::cout);
  if (!kelp) {
    std::cerr << kelp.error() << std::endl;
    return 1;
  }
  const int code = (*kelp)->wait();
  kelp->reset();
  return code;
}
