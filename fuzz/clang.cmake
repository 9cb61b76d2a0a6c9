# Compiler of the fuzz preset: the newest clang++ found, so that the clang the install script
# puts in (16 on Debian 12, 19 on Debian 13) is taken over an older unversioned one.
# -DCMAKE_CXX_COMPILER=... names another.
find_program(CMAKE_CXX_COMPILER NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++
  DOC "clang++ for the libFuzzer targets" REQUIRED)
