# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(PF_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PF_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(PF_POOL_MALLOC)
  add_compile_definitions(PF_POOL_MALLOC=1)
endif()
if(PF_LIBFUZZER)
  # Coverage feedback from the library and the stand-ins, not only from the fuzz target's file
  # (libFuzzer itself is linked into the targets only).
  # The list is passed as a copy named by its digest: neither the build tool nor the compiler
  # cache reads the list, so under its own name a changed list left every object as it was (the
  # cache handed back the old one even for a file compiled again).  A new name changes every
  # command line, and copying it makes a change of the list configure again.
  file(MD5 ${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt pf_coverage_ignore_md5)
  set(pf_coverage_ignore ${CMAKE_BINARY_DIR}/coverage_ignore-${pf_coverage_ignore_md5}.txt)
  configure_file(${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt ${pf_coverage_ignore} COPYONLY)
  add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${pf_coverage_ignore})
endif()
