/* The lock-free partition claim and the stage-end election of two threads
 * that share one stage: the straight thread takes partitions upward from
 * FIRST, the reverse thread downward from LAST, in steps of STEP. Either
 * thread may stop early at any claim (a cancellation). Checked:
 *  - no partition is processed twice;
 *  - unless both threads stopped early, every partition is processed (a
 *    thread that stops leaves the rest to the other);
 *  - exactly one thread is elected at the stage end, and the other's wait
 *    ends (no invalid end state).
 * ADDR_S_LOWER picks which context lies at the lower address; the test
 * compiles the model for both. Every statement of the C++ code that touches
 * a shared word is one atomic step here (the code uses sequentially
 * consistent operations). */

#ifndef FIRST
#define FIRST 0
#endif
#ifndef LAST
#define LAST 3
#endif
#ifndef STEP
#define STEP 1
#endif
#ifndef ADDR_S_LOWER
#define ADDR_S_LOWER 1
#endif

#define CLOSED 127
#define N (LAST + 1)

/* cursor[0]: the straight context's word, cursor[1]: the reverse one's. */
int cursor[2];
int arrival[2];
byte processed[N];
bool stoppedEarly[2];
bool leader[2];
byte finished;

/* The partner context lies at a lower or equal address than the own one. */
#define PARTNER_LOWER(me) ((me) == 0 -> !ADDR_S_LOWER : ADDR_S_LOWER)

inline cas(word, from, to, ok) {
    atomic {
        if
        :: word == from -> word = to; ok = true
        :: else -> ok = false
        fi
    }
}

proctype Straight() {
    int i = FIRST;
    int c;
    bool ok;
    bool own;
    do
    :: i > LAST -> break
    :: i <= LAST ->
        if
        :: true -> skip
        :: true -> stoppedEarly[0] = true; break
        fi;
        c = cursor[0];
        if
        :: c == CLOSED || c <= i -> break
        :: else -> skip
        fi;
        if
        :: c - STEP == i ->
            cas(cursor[0], c, CLOSED, ok);
            if
            :: !ok -> break
            :: else -> skip
            fi;
            cas(cursor[1], i - STEP, i, ok);
            own = ok || PARTNER_LOWER(0)
        :: else ->
            cas(cursor[1], i - STEP, i, ok);
            own = ok
        fi;
        if
        :: !own -> break
        :: else -> skip
        fi;
        atomic { processed[i] = processed[i] + 1; assert(processed[i] == 1) };
        i = i + STEP
    od;
    /* Arrive: exchange the own word, then the partner's. */
    int a, r;
    atomic { a = arrival[0]; arrival[0] = -1 };
    atomic { r = arrival[1]; arrival[1] = a + 1 };
    leader[0] = (a == 1 || (r == -1 && !PARTNER_LOWER(0)));
    if
    :: !leader[0] -> arrival[0] != -1   /* the wait */
    :: else -> skip
    fi;
    atomic { finished++ }
}

proctype Reverse() {
    int j = LAST;
    int c;
    bool ok;
    bool own;
    do
    :: j < FIRST -> break
    :: j >= FIRST ->
        if
        :: true -> skip
        :: true -> stoppedEarly[1] = true; break
        fi;
        c = cursor[1];
        if
        :: j <= c -> break
        :: else -> skip
        fi;
        if
        :: c + STEP == j ->
            cas(cursor[1], c, CLOSED, ok);
            if
            :: !ok -> break
            :: else -> skip
            fi;
            cas(cursor[0], j + STEP, j, ok);
            own = ok || PARTNER_LOWER(1)
        :: else ->
            cas(cursor[0], j + STEP, j, ok);
            own = ok
        fi;
        if
        :: !own -> break
        :: else -> skip
        fi;
        atomic { processed[j] = processed[j] + 1; assert(processed[j] == 1) };
        j = j - STEP
    od;
    int a, r;
    atomic { a = arrival[1]; arrival[1] = -1 };
    atomic { r = arrival[0]; arrival[0] = a + 1 };
    leader[1] = (a == 1 || (r == -1 && !PARTNER_LOWER(1)));
    if
    :: !leader[1] -> arrival[1] != -1
    :: else -> skip
    fi;
    atomic { finished++ }
}

init {
    int k = FIRST;
    cursor[0] = LAST + STEP;
    cursor[1] = FIRST - STEP;
    atomic {
        run Straight();
        run Reverse()
    };
    finished == 2;
    assert(leader[0] != leader[1]);
    if
    :: !stoppedEarly[0] || !stoppedEarly[1] ->
        do
        :: k > LAST -> break
        :: else -> assert(processed[k] == 1); k = k + STEP
        od
    :: else -> skip
    fi
}
