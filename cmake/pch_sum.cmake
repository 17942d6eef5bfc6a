# cmake -DCXX=... -DHEADER=... -DOUT=... -DFLAGS=a;b;... -P pch_sum.cmake
#
# Writes OUT (a precompiled header's .sum for ccache): a digest of the
# compiler's version, the flags and HEADER preprocessed without line marks,
# and OUT.d, the headers read, so the build rewrites OUT when one changes.
execute_process(COMMAND ${CXX} --version OUTPUT_VARIABLE version
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CXX} ${FLAGS} -x c++-header -E -P -MD -MF ${OUT}.d -MT ${OUT} ${HEADER}
  OUTPUT_VARIABLE text
  COMMAND_ERROR_IS_FATAL ANY)
string(SHA256 digest "${version}\n${FLAGS}\n${text}")
file(WRITE ${OUT}.tmp "${digest}\n")
file(RENAME ${OUT}.tmp ${OUT})
