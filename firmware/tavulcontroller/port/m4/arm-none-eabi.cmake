# Cross toolchain for the Cortex-M4 image (Debian's gcc-arm-none-eabi and newlib).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)
# Test programs cannot link without the firmware's start-up code and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(TAVUL_M4_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
# No multiply-add fused behind the code's back, as in every other build of the project.
set(CMAKE_C_FLAGS_INIT "${TAVUL_M4_CPU_FLAGS} -ffp-contract=off")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TAVUL_M4_CPU_FLAGS}")
