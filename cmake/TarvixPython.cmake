# The Python that the tests and the build's scripts run: the first python3 on
# PATH that imports the modules the tests use (Debian's python3-pefile and
# python3-unicorn, python3-jsonschema). A python3 found earlier without them
# (a pyenv shim, a virtual environment) is passed over. Python3_EXECUTABLE on
# the command line overrides the search.
include_guard(GLOBAL)

set(TARVIX_PYTHON_MODULES pefile unicorn jsonschema)

function(tarvix_python_has_test_modules result candidate)
  list(JOIN TARVIX_PYTHON_MODULES ", " _modules)
  execute_process(COMMAND ${candidate} -c "import ${_modules}"
                  RESULT_VARIABLE _status OUTPUT_QUIET ERROR_QUIET)
  if(NOT _status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python3_EXECUTABLE)
  find_program(TARVIX_PYTHON3_WITH_MODULES NAMES python3
               VALIDATOR tarvix_python_has_test_modules
               DOC "A python3 that imports the test modules")
  if(TARVIX_PYTHON3_WITH_MODULES)
    set(Python3_EXECUTABLE ${TARVIX_PYTHON3_WITH_MODULES} CACHE FILEPATH "The Python of the tests")
  else()
    list(JOIN TARVIX_PYTHON_MODULES " and " _modules)
    message(WARNING "No python3 on PATH imports ${_modules}; the tests that use them will fail "
                    "(apt-get install python3-pefile python3-unicorn python3-jsonschema)")
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
message(STATUS "Python of the tests: ${Python3_EXECUTABLE}")
