# The firmware's portable sources: the one list that the host build (CMakeLists.txt) and the
# Cortex-M4 build (port/m4/CMakeLists.txt) both compile.
set(TAVUL_PORTABLE_SOURCES
  src/app.c src/board.c src/commands.c src/mailbox.c src/resource_table.c src/rpmsg_link.c
  src/tavul.c src/tavul_frame.c src/timer.c src/uart.c)
set(TAVUL_MAIN_SOURCE src/main.c)
set(TAVUL_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/src)
list(TRANSFORM TAVUL_PORTABLE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM TAVUL_MAIN_SOURCE PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
