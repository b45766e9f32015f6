# ./tavik with an unknown command, or none, says so and stops with status 2, building nothing.
# -DTAVIK=<path of the script>
function(expect_refusal expected)
  execute_process(COMMAND sh "${TAVIK}" ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "./tavik ${ARGN}: status ${status}, expected 2\n${out}${err}")
  endif()
  string(FIND "${err}" "tavik: ${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "./tavik ${ARGN}: no 'tavik: ${expected}' in:\n${err}")
  endif()
  if(out MATCHES "==")
    message(FATAL_ERROR "./tavik ${ARGN} started a step:\n${out}")
  endif()
endfunction()

expect_refusal("unknown command 'nosuch'" nosuch)
expect_refusal("unknown command 'tests'" tests --fast)
expect_refusal("no command given")
