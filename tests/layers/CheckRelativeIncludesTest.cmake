# The relative-include check against its fixtures: every include that steps
# up a folder is named and fails the check; the allowed forms pass.
#   cmake -DCHECK=<CheckRelativeIncludes.cmake> -DHERE=<this folder> -P CheckRelativeIncludesTest.cmake

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${HERE}/refused -P ${CHECK}
                RESULT_VARIABLE refused ERROR_VARIABLE said)
if(refused EQUAL 0)
  message(FATAL_ERROR "the includes that step up a folder passed")
endif()
foreach(bad [[#include "../usb/ClientDriver.h"]] [[#  include "../../src/usb/UsbIpCodec.h"]]
            [[#include <../core/ByteOrder.h>]] [[#include "server/../usb/VhciPorts.h"]])
  string(FIND "${said}" "server/Reaches.cpp: ${bad}" named)
  if(named EQUAL -1)
    message(FATAL_ERROR "${bad} was not named:\n${said}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${HERE}/allowed -P ${CHECK}
                RESULT_VARIABLE allowed ERROR_VARIABLE said)
if(NOT allowed EQUAL 0)
  message(FATAL_ERROR "allowed includes were refused:\n${said}")
endif()
