# Module folders add their sources by globbing, so that a new module or file needs no edit of a
# shared build file.  pf_glob_sources(VAR dir...) collects the .cpp files of the given folders.
function(pf_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The lines of a folder's list file (blank lines and "#" comments left out), or nothing when the
# folder has none.
function(pf_folder_list dir file out)
  set(items)
  if(EXISTS "${dir}/${file}")
    file(STRINGS "${dir}/${file}" lines)
    foreach(l IN LISTS lines)
      string(STRIP "${l}" l)
      if(l AND NOT l MATCHES "^#")
        list(APPEND items ${l})
      endif()
    endforeach()
  endif()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# Optional per-folder list of pkg-config modules a test folder needs (test oracles only):
# a file named pkgs.txt with one module name per line.
function(pf_folder_pkgs dir out)
  pf_folder_list("${dir}" pkgs.txt items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# Optional list of the project's programs and shared libraries that a test folder starts or loads
# by path at run time (so they are built with its test program): a file named deps.txt with one
# target a line.
function(pf_folder_deps dir out)
  pf_folder_list("${dir}" deps.txt items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# Optional list of the project's own libraries (targets outside pfvra) that a folder links: a file
# named libs.txt with one target a line.
function(pf_folder_libs dir out)
  pf_folder_list("${dir}" libs.txt items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()
