# The fuzz build compiles the program with clang 14, which rejects a few
# things g++ 12 accepts (a lambda that captures a structured binding, say).
# The test build therefore also reads every source of the library and the
# fuzz targets with clang in syntax-only mode: no code is generated, the
# heavy headers come from one precompiled header, and Ninja re-reads only the
# files whose sources or headers changed, so a broken fuzz build shows up in
# every test run at about two CPU seconds per changed file (a cold run reads
# them all: see docs/DEVELOPING.md for what that costs).
function(zuvu_clang_syntax_check sources)
  find_program(ZUVU_CLANG clang++-14)
  if(NOT ZUVU_CLANG)
    message(STATUS "clang syntax check: off (clang++-14 not installed; scripts/test installs it)")
    return()
  endif()
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    message(STATUS "clang syntax check: off (it needs the Ninja generator for its dependency files)")
    return()
  endif()
  message(STATUS "clang syntax check: on (${ZUVU_CLANG})")
  set(dir ${CMAKE_BINARY_DIR}/clang-syntax)
  set(flags -std=c++2b -DFMT_SHARED -DZUVU_VERSION="0" -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/fuzz)
  foreach(target PkgConfig::ICU OpenSSL::Crypto PkgConfig::CURL)
    get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(include ${includes})
      # The system's own folders stay where clang looks already: named again
      # they would break the C++ headers' #include_next.
      if(include AND NOT include MATCHES "NOTFOUND$" AND NOT include MATCHES "^/usr/include(/|$)")
        list(APPEND flags -isystem ${include})
      endif()
    endforeach()
  endforeach()
  set(header ${dir}/pch.hpp)
  file(WRITE ${header}.new "#include <nlohmann/json.hpp>\n#include <fmt/format.h>\n#include <filesystem>\n"
    "#include <string>\n#include <string_view>\n#include <vector>\n#include <optional>\n#include <map>\n"
    "#include <functional>\n")
  file(COPY_FILE ${header}.new ${header} ONLY_IF_DIFFERENT)
  # The header's templates are instantiated once, in the header, instead of
  # again in every file that uses them.
  add_custom_command(OUTPUT ${header}.pch
    COMMAND ${ZUVU_CLANG} ${flags} -fpch-instantiate-templates -x c++-header ${header} -o ${header}.pch
      -MD -MF ${header}.d -MT ${header}.pch
    DEPENDS ${header} DEPFILE ${header}.d VERBATIM)
  set(stamps "")
  foreach(source ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    set(stamp ${dir}/${rel}.ok)
    get_filename_component(stamp_dir ${stamp} DIRECTORY)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stamp_dir}
      COMMAND ${ZUVU_CLANG} ${flags} -include-pch ${header}.pch -fsyntax-only -Wno-everything ${source}
        -MD -MF ${stamp}.d -MT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source} ${header}.pch DEPFILE ${stamp}.d
      COMMENT "clang syntax check ${rel}" VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(clang_syntax_check ALL DEPENDS ${stamps})
endfunction()
