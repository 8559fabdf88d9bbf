# The client's code as one static library per folder of src/, each linked only
# to the folders it may use, so that every program (the client, the tests, the
# benchmarks, the fuzz targets) links the objects compiled once.
#
#   qb_source_libraries(PREFIX <prefix> TOP <source top> FOLDERS <folder>... [LINK_ALONE])
#
# makes the targets <prefix>_<folder>, the core with the language table. With
# QB_PRECOMPILED_HEADERS on, the folders share one precompiled header of the
# framework and the standard library, made once for the core.
#
# The layering is checked by every build. A folder's sources compile against
# a tree of links holding only that folder and the folders it may use, so an
# include upward or sideways does not compile; and <prefix>_<folder>_alone
# (with LINK_ALONE) links the whole library with only those folders' libraries
# into a program, so a call upward or sideways that got past the includes does
# not link. An include that steps up a folder ("../usb/...") would find its
# header past the links, so the build refuses every one
# (CheckRelativeIncludes.cmake).
# Whatever links a library (the client, tests, benchmarks, fuzz targets) sees
# all of src/.

# wxWidgets: the base library only.
find_program(WX_CONFIG wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")

find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
set(MBEDTLS_LIBS ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
find_library(TINYXML2_LIB tinyxml2 REQUIRED)
find_library(ENET_LIB enet REQUIRED)
find_library(LZ4_LIB lz4 REQUIRED)
find_package(Threads REQUIRED)

option(QB_PRECOMPILED_HEADERS "Precompile the framework, standard library and test headers" ON)

set(QB_SOURCE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional>
  <map> <memory> <mutex> <set> <string> <thread> <unordered_map> <vector>
  <wx/string.h> <wx/log.h> <wx/object.h> <wx/event.h>)

function(qb_source_libraries)
  cmake_parse_arguments(QB "LINK_ALONE" "PREFIX;TOP" "FOLDERS" ${ARGN})
  # The language table travels inside the binary.
  set(table ${QB_TOP}/src/resources/language.txt)
  set(table_source ${CMAKE_BINARY_DIR}/generated/LanguageTable.cpp)
  add_custom_command(
    OUTPUT ${table_source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${table} -DOUTPUT=${table_source} -DSYMBOL=embeddedLanguageTable
            -P ${QB_TOP}/cmake/EmbedFile.cmake
    DEPENDS ${table} ${QB_TOP}/cmake/EmbedFile.cmake
    COMMENT "Embedding language.txt")
  # What each folder may use: layers point down, and discovery may use the
  # server link.
  set(uses_core "")
  set(uses_usb core)
  set(uses_ipc core)
  set(uses_server core)
  set(uses_discovery core server)
  set(uses_app core server discovery usb ipc)
  set(external_core ${WX_LIBS} ${TINYXML2_LIB} Threads::Threads)
  set(external_usb "")
  set(external_ipc ${TINYXML2_LIB})
  set(external_server ${MBEDTLS_LIBS} ${LZ4_LIB})
  set(external_discovery ${MBEDTLS_LIBS} ${ENET_LIB})
  set(external_app ${MBEDTLS_LIBS} ${TINYXML2_LIB})

  # The links decide only what an include names from src/; one that steps up
  # a folder ("../usb/...") would go past them, so none may.
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${QB_TOP}/src/*.h ${QB_TOP}/src/*.cpp)
  set(include_stamp ${CMAKE_BINARY_DIR}/layers/${QB_PREFIX}-relative-includes.checked)
  add_custom_command(
    OUTPUT ${include_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${QB_TOP}/src -DSTAMP=${include_stamp}
            -P ${QB_TOP}/cmake/CheckRelativeIncludes.cmake
    DEPENDS ${all_sources} ${QB_TOP}/cmake/CheckRelativeIncludes.cmake
    COMMENT "Checking that no include steps out of its folder")
  add_custom_target(${QB_PREFIX}_relative_includes DEPENDS ${include_stamp})

  set(alone_main ${CMAKE_BINARY_DIR}/generated/LinkAloneMain.cpp)
  file(CONFIGURE OUTPUT ${alone_main} CONTENT "int main() { return 0; }\n")

  foreach(folder ${QB_FOLDERS})
    set(target ${QB_PREFIX}_${folder})
    file(GLOB sources CONFIGURE_DEPENDS ${QB_TOP}/src/${folder}/*.cpp)
    list(REMOVE_ITEM sources ${QB_TOP}/src/app/main.cpp)
    if(folder STREQUAL "core")
      list(APPEND sources ${table_source})
    endif()
    add_library(${target} STATIC ${sources})
    add_dependencies(${target} ${QB_PREFIX}_relative_includes)
    set(seen ${CMAKE_BINARY_DIR}/layers/${folder})
    file(REMOVE_RECURSE ${seen})
    file(MAKE_DIRECTORY ${seen})
    foreach(visible ${folder} ${uses_${folder}})
      file(CREATE_LINK ${QB_TOP}/src/${visible} ${seen}/${visible} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PRIVATE ${seen})
    # The libraries that link this one are marked, and only the rest get src/.
    set_target_properties(${target} PROPERTIES QB_LAYERED ON)
    target_include_directories(${target} INTERFACE
                               $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QB_LAYERED>>>:${QB_TOP}/src>)
    target_compile_options(${target} PUBLIC ${WX_CXXFLAGS})
    foreach(used ${uses_${folder}})
      if(NOT used IN_LIST QB_FOLDERS)
        message(FATAL_ERROR "src/${folder} uses src/${used}, which is not built")
      endif()
      target_link_libraries(${target} PUBLIC ${QB_PREFIX}_${used})
    endforeach()
    target_link_libraries(${target} PUBLIC ${external_${folder}})
    if(QB_PRECOMPILED_HEADERS)
      if(folder STREQUAL "core")
        target_precompile_headers(${target} PRIVATE ${QB_SOURCE_PCH_HEADERS})
      else()
        target_precompile_headers(${target} REUSE_FROM ${QB_PREFIX}_core)
      endif()
    endif()
    if(QB_LINK_ALONE)
      add_executable(${target}_alone ${alone_main})
      target_link_libraries(${target}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    endif()
  endforeach()
endfunction()

