# Effect chains: a stereo chain of three LV2 plug-ins rendered by renderAUSlot beside the same plug-in
# instances run directly; allocations and lock calls on the render thread are counted.
if(TARGET qxunithost)
    qx_add_bench(bench_unithost SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_unithost.cpp LIBS qxunithost)
    target_link_options(bench_unithost PRIVATE
        -Wl,--wrap=pthread_mutex_lock -Wl,--wrap=pthread_rwlock_rdlock -Wl,--wrap=pthread_rwlock_wrlock
        -Wl,--wrap=pthread_rwlock_tryrdlock -Wl,--wrap=pthread_rwlock_trywrlock)
endif()
