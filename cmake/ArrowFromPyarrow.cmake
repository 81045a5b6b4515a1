# Arrow C++ as the pyarrow wheel ships it: the module must link the very libraries
# pyarrow loads at run time, so headers and libraries are taken from the installed wheel.
execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
            "import pyarrow; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0]); print(pyarrow.__version__)"
    OUTPUT_VARIABLE _pyarrow_paths
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _pyarrow_result)
if(NOT _pyarrow_result EQUAL 0)
    message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}; install the pinned pyarrow first")
endif()
string(REPLACE "\n" ";" _pyarrow_paths "${_pyarrow_paths}")
list(GET _pyarrow_paths 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_paths 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_paths 2 PYARROW_VERSION)
# The libraries' file names carry the major version (libarrow.so.2600): a module built here
# loads with any pyarrow of the same major version, and no other.
string(REGEX MATCH "^[0-9]+" PYARROW_VERSION_MAJOR "${PYARROW_VERSION}")

# The wheel ships only versioned files (libarrow.so.2600); link those directly so that nothing
# has to be written into site-packages.
function(veltopy_import_pyarrow_library target stem)
    file(GLOB _candidates "${PYARROW_LIBRARY_DIR}/lib${stem}.so.[0-9]*")
    list(FILTER _candidates EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
    if(NOT _candidates)
        message(FATAL_ERROR "lib${stem}.so.* not found in ${PYARROW_LIBRARY_DIR}")
    endif()
    list(GET _candidates 0 _library)
    add_library(${target} SHARED IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION "${_library}"
        INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endfunction()

veltopy_import_pyarrow_library(veltopy::arrow arrow)
veltopy_import_pyarrow_library(veltopy::arrow_python arrow_python)
set_property(TARGET veltopy::arrow_python APPEND PROPERTY INTERFACE_LINK_LIBRARIES veltopy::arrow)
message(STATUS "Arrow C++ from pyarrow ${PYARROW_VERSION}: ${PYARROW_LIBRARY_DIR}")
