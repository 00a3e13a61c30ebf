# Shared build helpers.

set(ZE88_PLATFORM_INCLUDE ${CMAKE_SOURCE_DIR}/platform/include)

# ze88_library(NAME DIR [DEPS ...]): a static library of every .cpp/.c below DIR.
function(ze88_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    # A library whose sources are not written yet still links.
    set(srcs ${CMAKE_BINARY_DIR}/ze88_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${ZE88_PLATFORM_INCLUDE} ${CMAKE_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# ze88_test_dir(NAME DIR [DEPS ...]): one GoogleTest binary of every .cpp in DIR, registered
# with ctest test by test.
function(ze88_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ze88_testsupport gtest gmock)
  ze88_link_all(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# ze88_register_library(NAME): lets test binaries and tools link every library of the project.
function(ze88_register_library name)
  set_property(GLOBAL APPEND PROPERTY ZE88_LIBS ${name})
endfunction()

# ze88_link_all(TARGET): links TARGET with every registered library, resolved as one group so
# static libraries may call one another in any order.
function(ze88_link_all target)
  get_property(libs GLOBAL PROPERTY ZE88_LIBS)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()
