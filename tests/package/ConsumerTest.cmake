# Builds the program in consumer/ as another project would, and runs it: it saves one object to a
# SQLite file and loads it back.
#
#   MODE=install       Dorv built on its own (Release, static libraries) and installed into a fresh
#                      prefix; the consumer finds it with find_package, is built with the same
#                      compiler, with OTHER_CXX when given, and with the pkg-config file when
#                      PKG_CONFIG is given.
#   MODE=subdirectory  the consumer adds Dorv's source tree with add_subdirectory, shared libraries.
#
# Other variables: SOURCE_DIR (Dorv's tree), WORK_DIR (made afresh, removed after success),
# GENERATOR, CXX, JOBS, OBJDUMP (checks the installed archives when given).
cmake_minimum_required(VERSION 3.20)

foreach(var MODE SOURCE_DIR WORK_DIR GENERATOR CXX JOBS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "ConsumerTest.cmake: ${var} is not set")
  endif()
endforeach()
set(CONSUMER_DIR ${SOURCE_DIR}/tests/package/consumer)
set(EXPECTED_OUTPUT "Customer 1: Ada\n")
set(CONSUMER_FLAGS "-Wall -Wextra -Werror")  # Dorv's headers compile cleanly in an application

# Runs a command; a failure ends the test with the command's output.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${out}")
  endif()
endfunction()

# Configures and builds the consumer in build_dir with the given compiler and cache entries.
function(build_consumer build_dir cxx)
  run("Configuring the consumer (${cxx})" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build_dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${cxx} "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" ${ARGN})
  run("Building the consumer (${cxx})" ${CMAKE_COMMAND} --build ${build_dir} --parallel ${JOBS})
endfunction()

# Runs the consumer program in a directory of its own and checks what it did.
function(run_consumer program run_dir)
  file(MAKE_DIRECTORY ${run_dir})
  execute_process(COMMAND ${program} WORKING_DIRECTORY ${run_dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL EXPECTED_OUTPUT)
    message(FATAL_ERROR "${program} ended with ${rc}, output:\n${out}\nerrors:\n${err}\nexpected output:\n${EXPECTED_OUTPUT}")
  endif()
  if(NOT EXISTS ${run_dir}/customers.db)
    message(FATAL_ERROR "${program} left no database file in ${run_dir}")
  endif()
  message(STATUS "${program}: ${out}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "install")
  set(prefix ${WORK_DIR}/prefix)
  run("Configuring Dorv" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/dorv -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DDORV_TESTS=OFF -DDORV_DEMOS=OFF
      -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/not-used)
  run("Building Dorv" ${CMAKE_COMMAND} --build ${WORK_DIR}/dorv --parallel ${JOBS})
  run("Installing Dorv" ${CMAKE_COMMAND} --install ${WORK_DIR}/dorv --prefix ${prefix})

  foreach(file include/dorv/Dorv.Manager.h include/dorv/Classes.h)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "The install has no ${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE archives ${prefix}/*.a)
  file(GLOB_RECURSE pc_files ${prefix}/dorv.pc)
  list(LENGTH archives archive_count)
  if(NOT archive_count EQUAL 2 OR NOT pc_files)
    message(FATAL_ERROR "The install holds archives '${archives}' and pkg-config files '${pc_files}'")
  endif()

  # An archive of link-time-optimisation objects would link only with this very compiler.
  if(OBJDUMP)
    foreach(archive ${archives})
      execute_process(COMMAND ${OBJDUMP} -h ${archive} RESULT_VARIABLE rc OUTPUT_VARIABLE sections ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} -h ${archive} failed (${rc}): ${err}")
      endif()
      if(sections MATCHES "\\.gnu\\.lto_")
        message(FATAL_ERROR "${archive} holds link-time-optimisation objects")
      endif()
    endforeach()
  endif()

  build_consumer(${WORK_DIR}/consumer ${CXX} -DCMAKE_PREFIX_PATH=${prefix})
  run_consumer(${WORK_DIR}/consumer/app ${WORK_DIR}/run)

  if(OTHER_CXX)
    build_consumer(${WORK_DIR}/consumer-other ${OTHER_CXX} -DCMAKE_PREFIX_PATH=${prefix})
    run_consumer(${WORK_DIR}/consumer-other/app ${WORK_DIR}/run-other)
  endif()

  if(PKG_CONFIG)
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir ${pc_file} DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs --static dorv
                    RESULT_VARIABLE rc OUTPUT_VARIABLE pc_flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config does not know dorv (${rc}): ${err}")
    endif()
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    separate_arguments(flags UNIX_COMMAND "${CONSUMER_FLAGS}")
    run("Building the consumer with pkg-config" ${CXX} -std=c++20 ${flags} ${CONSUMER_DIR}/main.cpp ${pc_flags}
        -o ${WORK_DIR}/app-pkg-config)
    run_consumer(${WORK_DIR}/app-pkg-config ${WORK_DIR}/run-pkg-config)
  endif()
elseif(MODE STREQUAL "subdirectory")
  build_consumer(${WORK_DIR}/consumer ${CXX} -DDORV_SOURCE_DIR=${SOURCE_DIR} -DBUILD_SHARED_LIBS=ON
                 -DCMAKE_BUILD_TYPE=)
  file(GLOB shared_libs ${WORK_DIR}/consumer/dorv/libdorv*.so)
  list(LENGTH shared_libs shared_count)
  if(NOT shared_count EQUAL 2)
    message(FATAL_ERROR "The shared build made '${shared_libs}'")
  endif()
  run_consumer(${WORK_DIR}/consumer/app ${WORK_DIR}/run)
else()
  message(FATAL_ERROR "ConsumerTest.cmake: unknown MODE ${MODE}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
