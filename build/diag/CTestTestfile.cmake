# CMake generated Testfile for 
# Source directory: /work/main/diag
# Build directory: /work/main/build/diag
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
