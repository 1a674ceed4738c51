# Options every target of ours links: language flags, warnings, Qt's strict defines.
add_library(pictoquill_options INTERFACE)
target_compile_options(pictoquill_options INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
target_compile_definitions(pictoquill_options INTERFACE
    # glib's headers (libvips, libsecret) use "signals" as an identifier.
    QT_NO_KEYWORDS
    QT_NO_CAST_FROM_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER)
target_include_directories(pictoquill_options INTERFACE "${CMAKE_BINARY_DIR}/generated")

if(PICTOQUILL_BUILD_FUZZERS)
    # Every library gets coverage instrumentation and ASan, so the fuzzer sees inside them.
    # clang 14 cannot emit -fsanitize=function's prologue data for coroutine parts
    # ("Cannot represent a difference across sections", llvm-project#49689).
    target_compile_options(pictoquill_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize=function -fno-omit-frame-pointer)
    target_link_options(pictoquill_options INTERFACE -fsanitize=address,undefined)
endif()

if(PICTOQUILL_SANITIZE)
    target_compile_options(pictoquill_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(pictoquill_options INTERFACE -fsanitize=address,undefined)
endif()

# Collects the sources of one folder; main.cpp files belong to executables, not libraries.
function(pictoquill_collect_sources out dir)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
        "${dir}/*.cpp" "${dir}/*.h")
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    set(${out} ${found} PARENT_SCOPE)
endfunction()
