# SPDX-License-Identifier: MIT
# The filter's sources: the contract, proof, reference, tiling and dispatch,
# and one file per instruction set (each empty where its set does not exist).
set(FALLOFF_FILTER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/filter/radial_falloff.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/filter/falloff_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/filter/falloff_avx512.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/filter/falloff_neon.cpp)
# The area-average fold that scales the shown picture down: the contract,
# the plain pass, dispatch, and one file per instruction set.
set(FALLOFF_FOLD_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/fold/area_fold.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/fold/fold_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/fold/fold_avx512.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/fold/fold_neon.cpp)
