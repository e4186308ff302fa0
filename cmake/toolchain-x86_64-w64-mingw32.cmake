# 64-bit Windows: the same program, for the tests under Wine (which runs only
# 64-bit code on this kind of machine).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRO_MINGW_TRIPLET x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake")
