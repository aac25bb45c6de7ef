// Names of code addresses for the verifier's reports (private to the kernel
// stand-in): a thread is told apart by its start routine.
#pragma once

#include <string>

namespace ki {

// "CEncoderWorker::ThreadRoutine(void*)", from the dynamic symbols or else
// the symbol table of the module holding the address (static functions
// included, unless the module is stripped); "0x5612... in <module>" when
// neither names it.
std::string RoutineName(const void* address);

}  // namespace ki
