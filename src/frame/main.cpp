/*
 * Prints the program version and returns 0, whatever the arguments.
 */
#include <iostream>

int main(int argc, char** argv) {
  std::cout << "v" << QUORVEL_VERSION << "\n";
  return 0;
}
