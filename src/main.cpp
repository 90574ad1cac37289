/*
 * Runs the shell and reports 0 if kv::run returns.
 */
#include "src/lib.hpp"

int main() {
  kv::run();
  return 0;
}
