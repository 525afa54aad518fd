# Warnings are errors: the code compiles clean with g++ 12 and clang++ 14.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Werror)
