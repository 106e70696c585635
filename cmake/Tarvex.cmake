# Common compile settings and helpers.

# GCC 12 reports false maybe-uninitialized warnings on std::optional of containers, and at -O3
# false restrict warnings inside std::string's operator+.
set(TARVEX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(TARVEX_WERROR)
  list(APPEND TARVEX_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${TARVEX_WARNINGS}>" "$<$<COMPILE_LANGUAGE:C>:${TARVEX_WARNINGS}>")

if(TARVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(TARVEX_SKIP "" CACHE STRING "Folders to leave out of this build tree (developer builds)")

function(tarvex_add_optional_subdirectory dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(rel IN_LIST TARVEX_SKIP)
    return()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# tarvex_add_test(NAME name SOURCES ... LIBS ... LABELS ... [QT] [ENV k=v ...])
# One GoogleTest executable, registered with ctest under the given labels.
function(tarvex_add_test)
  cmake_parse_arguments(T "QT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TARVEX_TEST_TARGETS ${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_LIBS MATCHES "GTest::gtest_main")
    # tests supply their own main when they need one
  endif()
  set(env ${T_ENV})
  if(T_QT)
    list(APPEND env QT_QPA_PLATFORM=offscreen)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(TARVEX_SANITIZE)
    # A sanitized build runs several times slower, and more so on a busy machine of two processors: the
    # bound is there for a test that hangs, not for one that is slow.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  # A widget test uses the UI kit's precompiled header, every other test the one of GoogleTest.
  if(T_QT)
    tarvex_qt_pch_reuse(${T_NAME})
  else()
    tarvex_test_pch_reuse(${T_NAME} ${T_SOURCES})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}")
  tarvex_isolate_test(${T_NAME})
endfunction()

# Points every root that a test could share with the machine or with other runs (the service socket's folder,
# the shared preferences, the temporary and configuration folders, the startup-item folders) at a folder of
# this build tree's own for that test, so that a test that forgets to redirect one never reaches /run/tarvex,
# /var/lib/tarvex, /etc/systemd, /etc/xdg or the user's folders. Tests that start a service give it folders of
# its own as well.
function(tarvex_isolate_test name)
  set(state ${CMAKE_BINARY_DIR}/test-state/${name})
  file(MAKE_DIRECTORY ${state})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    TARVEX_SOCKET_DIR=${state}/sock TARVEX_PREFS_DIR=${state}/prefs TARVEX_TMPDIR=${state}
    TARVEX_XDG_CONFIG=${state}/config TARVEX_LAUNCHD_ROOT=${state}/startup)
endfunction()

# Precompiled headers for the targets that compile many files against Qt: the Qt and standard headers that
# nearly every such file includes are parsed once instead of once per file. The UI kit makes the header; the
# app's other libraries and the widget tests use the UI kit's (tarvex_qt_pch_reuse), which the compiler checks
# against each file's flags (-Winvalid-pch). TARVEX_NO_PCH=ON builds without.
set(TARVEX_QT_PCH <QtWidgets/QWidget> <QtGui/QPainter> <functional> <memory> <optional> <string> <vector>)
function(tarvex_qt_pch target)
  if(NOT TARVEX_NO_PCH)
    target_precompile_headers(${target} PRIVATE ${TARVEX_QT_PCH} ${ARGN})
  endif()
endfunction()
function(tarvex_qt_pch_reuse target)
  if(NOT TARVEX_NO_PCH AND TARGET tarvex_uikit)
    target_precompile_headers(${target} REUSE_FROM tarvex_uikit)
  endif()
endfunction()

# The tests without Qt share one precompiled header of GoogleTest and the standard headers they use most:
# the sanitized trees build little else, and each of their files parsed these headers again. The header is
# made by a small program of its own, so that it is built with the flags of a test program. C files of a test
# are built without it.
set(TARVEX_TEST_PCH <gtest/gtest.h> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <string> <thread> <vector>)
function(tarvex_test_pch_reuse target)
  if(TARVEX_NO_PCH)
    return()
  endif()
  if(NOT TARGET tarvex_test_pch)
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/tarvex_test_pch.cpp)
      file(WRITE ${CMAKE_BINARY_DIR}/tarvex_test_pch.cpp "int main() { return 0; }\n")
    endif()
    add_executable(tarvex_test_pch ${CMAKE_BINARY_DIR}/tarvex_test_pch.cpp)
    target_link_libraries(tarvex_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(tarvex_test_pch PRIVATE ${TARVEX_TEST_PCH})
  endif()
  target_precompile_headers(${target} REUSE_FROM tarvex_test_pch)
  foreach(source ${ARGN})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Builds the BPF programs of `source` (C, clang's BPF target, against this machine's kernel types from
# its BTF) into a libbpf skeleton header `<name>.skel.h` for `target`, which gets TARVEX_HAVE_BPF=1.
# Without clang, bpftool, llvm-strip, libbpf or the kernel's BTF it gets TARVEX_HAVE_BPF=0 and is built
# without the programs. Further arguments are headers the programs include.
function(tarvex_bpf_skeleton target source name)
  find_program(TARVEX_BPF_CLANG NAMES clang clang-14)
  find_program(TARVEX_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_program(TARVEX_LLVM_STRIP NAMES llvm-strip llvm-strip-14)
  pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
  set(btf /sys/kernel/btf/vmlinux)
  set(missing "")
  foreach(need TARVEX_BPF_CLANG TARVEX_BPFTOOL TARVEX_LLVM_STRIP)
    if(NOT ${need})
      list(APPEND missing ${need})
    endif()
  endforeach()
  if(NOT LIBBPF_FOUND)
    list(APPEND missing libbpf)
  endif()
  if(NOT EXISTS ${btf})
    list(APPEND missing "kernel BTF (${btf})")
  endif()
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    list(APPEND missing "an x86_64 target")
  endif()
  if(missing)
    message(STATUS "${name}: BPF programs not built: missing ${missing}")
    target_compile_definitions(${target} PRIVATE TARVEX_HAVE_BPF=0)
    return()
  endif()
  get_filename_component(src_dir ${source} DIRECTORY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/bpf-${name})
  file(MAKE_DIRECTORY ${out})
  add_custom_command(OUTPUT ${out}/vmlinux.h
    COMMAND sh -c "\"$0\" btf dump file \"$1\" format c > vmlinux.h.tmp" ${TARVEX_BPFTOOL} ${btf}
    COMMAND ${CMAKE_COMMAND} -E rename vmlinux.h.tmp vmlinux.h
    WORKING_DIRECTORY ${out}
    VERBATIM)
  add_custom_command(OUTPUT ${out}/${name}.bpf.o
    COMMAND ${TARVEX_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_x86 -Wall -Werror
      -I${out} -I${src_dir} -c ${source} -o ${name}.full.o
    COMMAND ${TARVEX_LLVM_STRIP} -g ${name}.full.o -o ${name}.bpf.o
    DEPENDS ${source} ${ARGN} ${out}/vmlinux.h
    WORKING_DIRECTORY ${out}
    COMMENT "BPF programs (${name})"
    VERBATIM)
  add_custom_command(OUTPUT ${out}/${name}.skel.h
    COMMAND sh -c "\"$0\" gen skeleton $1.bpf.o name $1 > $1.skel.h.tmp" ${TARVEX_BPFTOOL} ${name}
    COMMAND ${CMAKE_COMMAND} -E rename ${name}.skel.h.tmp ${name}.skel.h
    DEPENDS ${out}/${name}.bpf.o
    WORKING_DIRECTORY ${out}
    VERBATIM)
  add_custom_target(${target}_bpf_skeleton DEPENDS ${out}/${name}.skel.h)
  add_dependencies(${target} ${target}_bpf_skeleton)
  target_include_directories(${target} PRIVATE ${out} ${src_dir})
  target_compile_definitions(${target} PRIVATE TARVEX_HAVE_BPF=1)
  target_link_libraries(${target} PRIVATE PkgConfig::LIBBPF)
endfunction()
