# Sanitizer builds of the whole tree, for running the test suites under
# AddressSanitizer and UndefinedBehaviorSanitizer:
#
#   cmake -S . -B build/asan -DKESTROW_SANITIZE=address,undefined
#   cmake --build build/asan -j
#   ctest --test-dir build/asan --output-on-failure
#
# Any list the compiler takes for -fsanitize= works.  Every finding ends the
# process with an error (-fno-sanitize-recover=all), so a test cannot pass
# over one.  This file is included after the root's own targets exist: they
# get the flags directly, and every target made later (the unit tests in
# tests/) gets them through the directory's options.  Test registrations
# add ${KESTROW_SANITIZER_ENVIRONMENT} to their ENVIRONMENT (see below).

set(KESTROW_SANITIZE "" CACHE STRING
    "Sanitizers to build with, as for -fsanitize= (e.g. address,undefined); empty for none")

if(KESTROW_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "KESTROW_SANITIZE: the sanitizers are for the Linux build only")
  endif()

  set(KESTROW_SANITIZER_COMPILE_OPTIONS
      -fsanitize=${KESTROW_SANITIZE}
      -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  set(KESTROW_SANITIZER_LINK_OPTIONS -fsanitize=${KESTROW_SANITIZE})

  foreach(target kestrow_engine kestrow_cli kestrow_platform kestrow)
    target_compile_options(${target} PRIVATE ${KESTROW_SANITIZER_COMPILE_OPTIONS})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE ${KESTROW_SANITIZER_LINK_OPTIONS})
    endif()
  endforeach()

  add_compile_options(${KESTROW_SANITIZER_COMPILE_OPTIONS})
  add_link_options(${KESTROW_SANITIZER_LINK_OPTIONS})

  # A finding ends the process with status 1 by default, which is also
  # kestrow's usage status: a test expecting 1 would pass over it.  Tests
  # run the sanitized programs with this environment, so that a finding
  # gives a status that kestrow never returns.
  set(KESTROW_SANITIZER_ENVIRONMENT
      "ASAN_OPTIONS=exitcode=86:detect_leaks=1"
      "UBSAN_OPTIONS=exitcode=86:print_stacktrace=1")

  message(STATUS "kestrow: building with -fsanitize=${KESTROW_SANITIZE}")
else()
  set(KESTROW_SANITIZER_ENVIRONMENT "")
endif()
