# Warnings for our own code; third-party sources get their own flags.
add_library(kes_warnings INTERFACE)
target_compile_options(kes_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
