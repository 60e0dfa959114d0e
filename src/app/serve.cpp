#include <cstdio>

#include "app/commands.hpp"

namespace tessary::app {

int Serve() {
  std::fputs("tessary: the server is not wired yet\n", stderr);
  return 1;
}

}  // namespace tessary::app
