# SimSIMD comes from its source package, fetched by name through pip at
# configure time and compiled here with run-time dispatch. Set
# LUMRA_DEPS_DIR to share one download between several build trees.
set(LUMRA_SIMSIMD_VERSION 6.5.3)
if(DEFINED ENV{LUMRA_DEPS_DIR})
  set(_deps $ENV{LUMRA_DEPS_DIR})
else()
  set(_deps ${CMAKE_BINARY_DIR}/_deps)
endif()
set(_src ${_deps}/simsimd-${LUMRA_SIMSIMD_VERSION})
set(_archive ${_deps}/simsimd-${LUMRA_SIMSIMD_VERSION}.tar.gz)

if(NOT EXISTS ${_src}/c/lib.c)
  if(NOT EXISTS ${_archive})
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    file(MAKE_DIRECTORY ${_deps})
    message(STATUS "Fetching the simsimd==${LUMRA_SIMSIMD_VERSION} source package with pip")
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -m pip download --no-binary :all: --no-deps
              simsimd==${LUMRA_SIMSIMD_VERSION} -d ${_deps}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_archive})
      message(FATAL_ERROR
        "Could not get the SimSIMD source package simsimd==${LUMRA_SIMSIMD_VERSION} through pip.\n"
        "Lumra computes every distance with SimSIMD and cannot be built without it.\n"
        "Fetch it by hand with:\n"
        "  python3 -m pip download --no-binary :all: --no-deps simsimd==${LUMRA_SIMSIMD_VERSION} -d ${_deps}\n"
        "pip said:\n${_err}")
    endif()
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_archive} DESTINATION ${_deps})
  if(NOT EXISTS ${_src}/c/lib.c)
    message(FATAL_ERROR "The SimSIMD package at ${_archive} holds no c/lib.c")
  endif()
endif()

add_library(simsimd OBJECT ${_src}/c/lib.c)
set_target_properties(simsimd PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON
                                         C_VISIBILITY_PRESET default)
target_include_directories(simsimd SYSTEM PUBLIC ${_src}/include)
target_compile_definitions(simsimd PUBLIC SIMSIMD_DYNAMIC_DISPATCH=1 SIMSIMD_NATIVE_F16=0
                                          SIMSIMD_NATIVE_BF16=0)
# Third-party kernels: optimised, never with fast-math, and outside the sanitizers.
target_compile_options(simsimd PRIVATE -O3 -w -ffp-contract=off -fno-sanitize=all)
