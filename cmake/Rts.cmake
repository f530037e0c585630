# Build helpers shared by every folder of the project.
#
# Sources are found by folder: every component folder below a subsystem folder
# contributes its *.cpp files to that subsystem's static library. Platform parts
# carry the platform in their file name (SysTaskPosix.cpp) and are chosen here.

set(RTS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(RTS_ROOT ${RTS_ROOT} ABSOLUTE)

# ---- compiler flags -------------------------------------------------------
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wformat=2 -Wno-format-nonliteral)
if(RTS_WERROR)
  add_compile_options(-Werror)
endif()
if(RTS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(RTS_SANITIZER_BUILD=1 RTS_ASAN_BUILD=1)
endif()
if(RTS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(RTS_SANITIZER_BUILD=1)
endif()
if(RTS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RTS_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(RTS_SANITIZER_BUILD=1 RTS_ASAN_BUILD=1 RTS_FUZZING_BUILD=1)
endif()

# ---- third-party dependencies, one interface target ------------------------
add_library(rts_deps INTERFACE)
find_library(RTS_EXPATW_LIB NAMES expatw)
target_link_libraries(rts_deps INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto ${CMAKE_DL_LIBS})
if(RTS_EXPATW_LIB)
  target_link_libraries(rts_deps INTERFACE ${RTS_EXPATW_LIB})
endif()
target_link_libraries(rts_deps INTERFACE rt)

set(RTS_KIT_LIBS "" CACHE INTERNAL "")

# rts_subsystem(NAME): static library rts_NAME from NAME/<Component>/*.cpp
function(rts_subsystem NAME)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${RTS_ROOT}/${NAME}/*/*.cpp ${RTS_ROOT}/${NAME}/*/*.c)
  set(_kept "")
  foreach(_s IN LISTS _srcs)
    get_filename_component(_n ${_s} NAME_WE)
    if(_n MATCHES "(Win32|Win64|Windows)$")
      continue()
    endif()
    if(_n MATCHES "Posix$" AND NOT UNIX)
      continue()
    endif()
    list(APPEND _kept ${_s})
  endforeach()
  set(_anchor ${CMAKE_BINARY_DIR}/anchors/rts_${NAME}_anchor.cpp)
  if(NOT EXISTS ${_anchor})
    file(WRITE ${_anchor} "// keeps the library non-empty while its subsystem has no component yet\n")
  endif()
  add_library(rts_${NAME} STATIC ${_kept} ${_anchor})
  target_include_directories(rts_${NAME} PUBLIC ${RTS_ROOT})
  target_link_libraries(rts_${NAME} PUBLIC rts_deps)
  set(RTS_KIT_LIBS ${RTS_KIT_LIBS} rts_${NAME} CACHE INTERNAL "")
endfunction()

# rts_kit: the whole kit for tests and tools, linked as one group because the
# subsystems reference each other.
function(rts_finish_kit)
  add_library(rts_kit INTERFACE)
  target_link_libraries(rts_kit INTERFACE "$<LINK_GROUP:RESCAN,${RTS_KIT_LIBS}>" rts_deps)
  target_include_directories(rts_kit INTERFACE ${RTS_ROOT})
endfunction()

# rts_add_test(NAME LABEL label SOURCES ... [LIBS ...])
function(rts_add_test NAME)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE rts_kit GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  if(TARGET rts_test_support)
    target_link_libraries(${NAME} PRIVATE rts_test_support)
  endif()
  target_include_directories(${NAME} PRIVATE ${RTS_ROOT} ${RTS_ROOT}/tests)
  gtest_discover_tests(${NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT 120)
endfunction()
