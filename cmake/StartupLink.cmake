# How a program built to run (no sanitizers) is linked so that a short
# command starts fast: its C++ libraries linked in, libm's few functions
# taken from the archive, and the code a short command runs laid side by
# side by gold. Each step is probed first, and a step whose probe does not
# link is left out: the build then links as it would without it.
#
# The probes compile and link with the flags of the build type being
# configured: a function that an optimised build inlines is a call at -O0,
# and what links in Release may not link in Debug. Their cached answers are
# kept per build type, so a folder configured again for another type probes
# again.
#
#   zuvu_startup_libraries(<library>)  before <library> is linked: the
#       archives to use, in ZUVU_FMT, ZUVU_RE2 and ZUVU_YAML_CPP
#   zuvu_startup_link(<executable>)    the link options of the program

include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

if(ZUVU_SANITIZE OR ZUVU_TSAN OR ZUVU_FUZZ)
  set(zuvu_startup_tuned OFF)
else()
  set(zuvu_startup_tuned ON)
endif()
set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
string(TOUPPER "${CMAKE_BUILD_TYPE}" zuvu_build_type)

# Sets `result` (in the caller) when a small program links with the given
# libraries and options alone. FALLBACK says what the build does instead
# when it does not link.
function(zuvu_links_alone result code)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "FALLBACK" "LIBRARIES;INCLUDES;OPTIONS")
  if(NOT arg_FALLBACK)
    set(arg_FALLBACK "the shared library is used")
  endif()
  set(CMAKE_REQUIRED_LIBRARIES ${arg_LIBRARIES})
  set(CMAKE_REQUIRED_INCLUDES ${arg_INCLUDES})
  set(CMAKE_REQUIRED_LINK_OPTIONS ${arg_OPTIONS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${code}" ${result}_${zuvu_build_type})
  if(NOT ${result}_${zuvu_build_type})
    message(STATUS "${result} (${CMAKE_BUILD_TYPE}): no, ${arg_FALLBACK}")
  endif()
  set(${result} ${${result}_${zuvu_build_type}} PARENT_SCOPE)
endfunction()

# A program built to run links its C++ libraries in: fmt from its headers,
# RE2 and yaml-cpp from their archives when installed and usable alone, and
# libstdc++ (zuvu_startup_link). A process that loads none of them as shared
# objects skips thousands of symbol bindings at every start, which for a
# short command is most of its time. Sanitizer runtimes replace operator new
# and friends, which needs a shared libstdc++, so those builds keep the
# shared libraries (and their cached objects).
# Each function goes in a section of its own, so the link can order them.
function(zuvu_startup_libraries library)
  set(fmt fmt::fmt)
  set(re2 PkgConfig::RE2)
  set(yaml_cpp yaml-cpp)
  if(zuvu_startup_tuned)
    target_compile_options(${library} PUBLIC -ffunction-sections)
    set(fmt fmt::fmt-header-only)
    # An archive is only used when a small program links with it alone: a
    # newer RE2, for one, needs Abseil's archives as well, and is then
    # better taken as the shared library than not at all.
    find_library(ZUVU_RE2_ARCHIVE NAMES libre2.a)
    find_library(ZUVU_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
    if(ZUVU_RE2_ARCHIVE)
      get_target_property(re2_includes PkgConfig::RE2 INTERFACE_INCLUDE_DIRECTORIES)
      zuvu_links_alone(re2_links
        "#include <re2/re2.h>\nint main() { return RE2::FullMatch(\"a\", \"a+\") ? 0 : 1; }"
        LIBRARIES ${ZUVU_RE2_ARCHIVE} Threads::Threads INCLUDES ${re2_includes})
      if(re2_links)
        set(re2 ${ZUVU_RE2_ARCHIVE})
        target_include_directories(${library} SYSTEM PUBLIC
          $<TARGET_PROPERTY:PkgConfig::RE2,INTERFACE_INCLUDE_DIRECTORIES>)
      endif()
    endif()
    if(ZUVU_YAML_CPP_ARCHIVE)
      get_target_property(yaml_cpp_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
      zuvu_links_alone(yaml_cpp_links
        "#include <yaml-cpp/yaml.h>\nint main() { return YAML::Load(\"a: 1\").IsMap() ? 0 : 1; }"
        LIBRARIES ${ZUVU_YAML_CPP_ARCHIVE} INCLUDES ${yaml_cpp_includes})
      if(yaml_cpp_links)
        set(yaml_cpp ${ZUVU_YAML_CPP_ARCHIVE})
        target_include_directories(${library} SYSTEM PUBLIC
          $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
      endif()
    endif()
  endif()
  set(ZUVU_FMT ${fmt} PARENT_SCOPE)
  set(ZUVU_RE2 ${re2} PARENT_SCOPE)
  set(ZUVU_YAML_CPP ${yaml_cpp} PARENT_SCOPE)
endfunction()

function(zuvu_startup_link executable)
  if(NOT zuvu_startup_tuned)
    return()
  endif()
  set(probe_options "")
  set(probe_libraries "")

  # A compiler without libstdc++'s archive keeps the shared one.
  zuvu_links_alone(static_runtime_links
    "#include <string>\nint main() { return std::to_string(1).size() == 1 ? 0 : 1; }"
    OPTIONS -static-libstdc++ -static-libgcc)
  if(static_runtime_links)
    target_link_options(${executable} PRIVATE -static-libstdc++ -static-libgcc)
    list(APPEND probe_options -static-libstdc++ -static-libgcc)
  endif()

  # libstdc++'s floating-point to_chars (JSON numbers) is what needs libm,
  # for fegetround and fesetround. Those are taken from libm's archive, and
  # libm.so is then left out (--as-needed): every start is spared loading
  # it, mapping it and looking past it for each symbol the HTTP libraries
  # bind. An unoptimised build also calls the rounding functions (ceil and
  # its kin) that an optimised one inlines, and glibc's archive versions of
  # those pick their code through the loader's private CPU table, which a
  # program cannot link against: the probe calls them too, and where it
  # does not link, libm.so stays.
  find_library(ZUVU_LIBM_ARCHIVE NAMES libm.a)
  if(ZUVU_LIBM_ARCHIVE AND EXISTS "${ZUVU_LIBM_ARCHIVE}")
    set(libm_archive ${ZUVU_LIBM_ARCHIVE})
    # glibc's libm.a is a linker script naming the real archive; the archive
    # itself is needed to keep its symbols out of the program's exports.
    file(READ ${libm_archive} libm_head LIMIT 512)
    if(libm_head MATCHES "GROUP *\\( *([^ )]*libm[^ )]*\\.a)")
      set(libm_archive ${CMAKE_MATCH_1})
    endif()
    get_filename_component(libm_name ${libm_archive} NAME)
    set(fenv_options -Wl,--as-needed -Wl,--undefined=fegetround -Wl,--undefined=fesetround
      -Wl,--exclude-libs,${libm_name})
    zuvu_links_alone(libm_archive_links
      "#include <cfenv>\n#include <cmath>\nvolatile double x = 1.5;\nint main() { return fesetround(fegetround()) + static_cast<int>(std::ceil(x) + std::floor(x) + std::trunc(x)) - 4; }"
      LIBRARIES ${libm_archive} OPTIONS ${probe_options} ${fenv_options} FALLBACK "libm.so is linked")
    if(libm_archive_links)
      target_link_options(${executable} PRIVATE ${fenv_options})
      target_link_libraries(${executable} PRIVATE ${libm_archive})
      list(APPEND probe_options ${fenv_options})
      list(APPEND probe_libraries ${libm_archive})
    endif()
  endif()

  # The code a short command runs (start-up, argument parsing, one request,
  # printing the answer) is laid side by side, in the order scripts/hot-code
  # lists it: spread over 6 MB it touches dozens of pages, each a page fault
  # at every start. Only gold reads such a list among the linkers a Debian
  # toolchain always has; where it cannot link, the default linker is used
  # and only this ordering is lost. The probe links the way the executable
  # does (libstdc++ and the rounding functions from their archives when
  # those are taken), so a gold that cannot read those archives falls back
  # here instead of failing the build. A list out of date orders fewer of the
  # functions that run, and nothing else.
  set(hot_code ${PROJECT_SOURCE_DIR}/scripts/hot-code.txt)
  zuvu_links_alone(code_order_links
    "#include <charconv>\n#include <string>\nint main() { char b[32]; const auto r = std::to_chars(b, b + sizeof b, 0.5); return std::string(b, r.ptr) == \"0.5\" ? 0 : 1; }"
    LIBRARIES ${probe_libraries}
    OPTIONS -fuse-ld=gold -Wl,--section-ordering-file=${hot_code} ${probe_options}
    FALLBACK "the default linker is used, without ordering the code (newer Debian has gold in binutils-gold)")
  if(code_order_links)
    target_link_options(${executable} PRIVATE -fuse-ld=gold -Wl,--section-ordering-file=${hot_code})
    set_property(TARGET ${executable} APPEND PROPERTY LINK_DEPENDS ${hot_code})
  endif()
endfunction()
