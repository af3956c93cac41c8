# KES_SANITIZE: builds every C and C++ target of the tree under a sanitizer (scripts/sanitize.sh).
#   address: AddressSanitizer and UndefinedBehaviorSanitizer; undefined behaviour halts at once
#   thread:  ThreadSanitizer
# The fetched third-party sources built here (SQLCipher, QuickJS) get ASan or TSan too, so what they
# read of our buffers and what their threads share is checked, but not UBSan: their own undefined
# behaviour is theirs to mend, and checking it would halt our tests (and doubles the build of the
# SQLite amalgamation). Libraries from the system (GLib, GTK, WebKit, fontconfig, GoogleTest) are
# not rebuilt. Empty (the default) builds without.
set(KES_SANITIZE "" CACHE STRING "Sanitizer for every target: address (ASan + UBSan) or thread (TSan)")
set_property(CACHE KES_SANITIZE PROPERTY STRINGS "" address thread)

if(KES_SANITIZE STREQUAL "")
  return()
endif()
if(KES_FUZZ)
  message(FATAL_ERROR "KES_SANITIZE and KES_FUZZ are separate builds: the fuzzing build has its own")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(WARNING "KES_SANITIZE is tried with gcc; ${CMAKE_CXX_COMPILER_ID} may differ")
endif()

if(KES_SANITIZE STREQUAL "address")
  set(kes_sanitize_flags -fsanitize=address,undefined)
  add_compile_options(${kes_sanitize_flags} -fno-sanitize-recover=undefined)
  function(kes_sanitize_third_party)
    foreach(target kes_sqlcipher kes_quickjs)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kes_sanitize_third_party)
elseif(KES_SANITIZE STREQUAL "thread")
  set(kes_sanitize_flags -fsanitize=thread)
  add_compile_options(${kes_sanitize_flags})
else()
  message(FATAL_ERROR "KES_SANITIZE is address or thread, not '${KES_SANITIZE}'")
endif()
# Whole stacks in every report.
add_compile_options(-fno-omit-frame-pointer)
add_link_options(${kes_sanitize_flags})
