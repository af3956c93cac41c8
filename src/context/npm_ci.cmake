# cmake -DUI_DIR=<ui> -DNPM=<npm> -P npm_ci.cmake
# Installs the front end's packages with `npm ci`, but only when ui/node_modules is missing or the
# lock file is newer than the install that npm recorded in node_modules/.package-lock.json: a fresh
# build tree must not wipe a working install that others are using.
set(lock ${UI_DIR}/package-lock.json)
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${UI_DIR}/node_modules OR NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
endif()
