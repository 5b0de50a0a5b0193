# Run by the module-object rule (QlxModuleObject.cmake) as
#   cmake -DLD= -DNM= -DOBJCOPY= -DOUT= -DOBJS=a|b -DLOCAL=c|d -P QlxModuleLink.cmake
# ld -r joins OBJS and LOCAL into one relocatable object; every global name
# that a LOCAL object defines (weak and unique ones aside) is then made
# local with objcopy.
string(REPLACE "|" ";" objs "${OBJS}")
string(REPLACE "|" ";" local "${LOCAL}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nfailed (${rc}): ${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

run(${LD} -r -o ${OUT}.tmp ${objs} ${local})
run(${NM} -g --defined-only ${local})
string(REGEX MATCHALL "[^\n]+" lines "${run_out}")
set(names "")
foreach(l IN LISTS lines)
  # "<address> <type> <name>"; file headers ("x.o:") and blank lines skipped.
  # Weak and unique definitions (W, V, u: inline functions and their data,
  # each in a COMDAT group) stay as they are: the linker keeps one copy of
  # a group for the whole program, and a reference made local to one
  # module would then point into the copy it threw away.
  if(l MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT type MATCHES "^[WVu]$")
      string(APPEND names "${name}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT}.localize "${names}")
run(${OBJCOPY} --localize-symbols=${OUT}.localize ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
