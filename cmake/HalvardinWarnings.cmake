function(halvardin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    if(HALVARDIN_SANITIZER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC's flow analysis sees sanitizer instrumentation as uninitialised reads
        # inside the standard library (std::regex, std::function); the plain build
        # keeps the warning.
        target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    if(HALVARDIN_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
