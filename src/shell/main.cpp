/*
 * Starts the shell; the process ends inside kv::run with its exit code.
 */
#include "src/shell/lib.hpp"

int main() {
  kv::run();
  return 0;
}
