# Refuses an include whose path steps up a folder ("../usb/ClientDriver.h"):
# it is found next to the including file, past the tree of links that makes
# an include upward or sideways fail (see SourceLibraries.cmake), so a header
# that needs nothing linked would cross the layers unseen.
#
#   cmake -DROOT=<folder> [-DSTAMP=<file>] -P CheckRelativeIncludes.cmake
#
# reads every .h and .cpp below ROOT, names each such include with its file
# and fails when there is one; otherwise touches STAMP when given.

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false ${ROOT}/*.h ${ROOT}/*.cpp)
list(SORT files)
set(found "")
foreach(path ${files})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]" AND CMAKE_MATCH_1 MATCHES "(^|/)\\.\\.(/|$)")
      file(RELATIVE_PATH shown ${ROOT} ${path})
      string(STRIP "${line}" line)
      string(APPEND found "  ${shown}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "An include may not step out of its folder; name the header from src/ "
                      "(\"usb/ClientDriver.h\") so that the layers decide whether it is found:\n${found}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
