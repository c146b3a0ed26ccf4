// shader/shader.h — Direct3D 9 shader programs: the decoded form, loading and
// checking, the assembler and disassembler, and the interpreter that runs them.
//
// Plain C++ over the standard library; knows nothing of the device or the window.
#ifndef LANTERN_SHADER_SHADER_H
#define LANTERN_SHADER_SHADER_H

#include "shader/program.h"      // the decoded form, decoder, validator, (dis)assembler
#include "shader/interpreter.h"  // batch execution and texture sampling

#endif  // LANTERN_SHADER_SHADER_H
