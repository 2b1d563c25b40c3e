# Writes the FFI declaration file: include/sarvik.h with every preprocessor line, comment, export
# macro and C++ guard removed, one declaration per line, which LuaJIT's ffi.cdef and other C
# declaration parsers take as it is. Also writes a C file that the build compiles to prove that
# every declaration in it agrees with the header.
#
#   cmake -DCC=<C compiler> -DHEADER=<sarvik.h> -DOUT=<sarvik_ffi.h> -DCHECK=<check.c>
#         -DSTUBS=<scratch dir> -P generate.cmake
foreach(var CC HEADER OUT CHECK STUBS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate.cmake: ${var} is not set")
  endif()
endforeach()

# The header's only includes are <stdbool.h> and <stdint.h>. Empty stand-ins keep their
# typedefs out: every FFI knows bool and the fixed-width integers already.
file(MAKE_DIRECTORY ${STUBS})
file(WRITE ${STUBS}/stdbool.h "")
file(WRITE ${STUBS}/stdint.h "")
execute_process(
  COMMAND ${CC} -E -P -nostdinc -I${STUBS} -x c ${HEADER}
  OUTPUT_VARIABLE decls ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing ${HEADER} failed:\n${errors}")
endif()

# One declaration per line, each enumerator on a line of its own.
string(REGEX REPLACE "[ \t\r\n]+" " " decls "${decls}")
string(REGEX REPLACE "^ | $" "" decls "${decls}")
string(REPLACE "; " ";\n" decls "${decls}")
string(REGEX REPLACE "([{,]) ([A-Z][A-Z0-9_]* =)" "\\1\n  \\2" decls "${decls}")
string(REPLACE " };" "\n};" decls "${decls}")
string(REPLACE "( " "(" decls "${decls}")

# What an FFI cannot take must be gone.
foreach(bad "#" "extern" "SARVIK_API" "__attribute__")
  string(FIND "${decls}" "${bad}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "FFI declarations still contain '${bad}':\n${decls}")
  endif()
endforeach()

# Every function the header exports is declared, and nothing else.
file(READ ${HEADER} header)
string(REGEX MATCHALL "SARVIK_API[^;]*[ *](sarvik_[a-z0-9_]+)\\(" exported "${header}")
string(REGEX REPLACE "SARVIK_API[^;(]*[ *](sarvik_[a-z0-9_]+)\\(" "\\1" exported "${exported}")
string(REGEX MATCHALL "[ *](sarvik_[a-z0-9_]+)\\(" declared "${decls}")
string(REGEX REPLACE "[ *](sarvik_[a-z0-9_]+)\\(" "\\1" declared "${declared}")
list(SORT exported)
list(SORT declared)
if(NOT exported STREQUAL declared OR exported STREQUAL "")
  message(FATAL_ERROR "FFI declarations do not match the header's exports:\n"
                      "header: ${exported}\ndeclared: ${declared}")
endif()
list(LENGTH declared count)

file(WRITE ${OUT}.tmp
  "/* libsarvik ${count} functions as plain C declarations for FFIs (LuaJIT ffi.cdef, cffi, ...),\n"
  " * generated from sarvik.h, which documents them. They use bool, uint8_t, uint32_t and uint64_t\n"
  " * and define no macros: the invalid handle is the result of sarvik_invalid_handle(). */\n"
  "${decls}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

# The check: both files in one C11 translation unit. A function whose declaration differs is a
# "conflicting types" error, a differing typedef a redefinition error; the FFI file's enumerators
# are renamed on the way in and compared one by one.
string(REGEX MATCHALL "\n  [A-Z][A-Z0-9_]* =" enumerators "${decls}")
string(REGEX REPLACE "\n  ([A-Z][A-Z0-9_]*) =" "\\1" enumerators "${enumerators}")
set(check "/* Generated: compiled by the build to prove that sarvik_ffi.h agrees with sarvik.h. */\n")
string(APPEND check "#include <sarvik.h>\n")
foreach(e ${enumerators})
  string(APPEND check "#define ${e} ffi_${e}\n")
endforeach()
string(APPEND check "#include \"sarvik_ffi.h\"\n")
foreach(e ${enumerators})
  string(APPEND check "#undef ${e}\n_Static_assert((int)ffi_${e} == (int)${e}, \"${e} differs\");\n")
endforeach()
file(WRITE ${CHECK}.tmp "${check}")
file(COPY_FILE ${CHECK}.tmp ${CHECK} ONLY_IF_DIFFERENT)
file(REMOVE ${CHECK}.tmp)
