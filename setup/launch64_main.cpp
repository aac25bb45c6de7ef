// launch64's console entry.
#include "setup/launch64.h"

int main(int argc, char** argv) {
  return Launch64Main(argc, argv);
}
