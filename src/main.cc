// tavrin-server: the program entry; everything else lives in the library.
#include "server/cli.h"

int main(int argc, char** argv) {
  return tavrin::server::run_main(argc, argv);
}
