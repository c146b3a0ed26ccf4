// shader/native_off.cpp — a build without the compiler to native code: every
// program runs on the interpreter (which gives the same bits, only slower).
// Chosen by LANTERN_NATIVE_CODE=OFF, the default for a shared liblantern:
// Debian's asmjit is a static archive built without -fPIC, which a shared
// library cannot contain.
#include "shader/native.h"

namespace lantern::shader::detail {

NativeProgram::~NativeProgram() = default;

int NativeProgram::Run(const NativeArgs&) const { return -1; }  // never made here

bool NativeCodeEnabled() { return false; }

bool UseNativeCode(bool) { return false; }

bool NativeCodeInUse() { return false; }

int UseNativeLanes(int) { return 8; }

void UseShorterChains(bool) {}

std::shared_ptr<const NativeProgram> CompileNative(const PreparedCode&, bool, std::span<const uint16_t>,
                                                   std::string& why, std::size_t, bool* tooManyValues) {
  why = "this build has no compiler to native code (LANTERN_NATIVE_CODE=OFF)";
  if (tooManyValues) *tooManyValues = false;
  return nullptr;
}

void CompileForLoad(const std::shared_ptr<PreparedCode>&, bool, std::vector<uint16_t>) {}

void HoldBackgroundCompiles(bool) {}

void WaitForBackgroundCompiles() {}

}  // namespace lantern::shader::detail
