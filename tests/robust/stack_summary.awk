# One line per thread of gdb's "thread apply all bt": its id and name, then the frames that
# are not the C library's or the test framework's, innermost first, each function@file:line.
# A hang's excerpt then shows where every thread waits, however many there are.
function flush() {
    if (line != "")
        print substr(line, 1, 600)
    line = ""
}
/^Thread [0-9]+ \(/ {
    flush()
    lwp = $0
    sub(/.*LWP /, "", lwp)
    sub(/[) ].*/, "", lwp)
    name = $0
    sub(/^[^"]*"/, "", name)
    sub(/".*/, "", name)
    line = "  " lwp " " name ":"
    next
}
/^#[0-9]+ / {
    fn = $0
    if (fn ~ / in /)
        sub(/.* in /, "", fn)
    else
        sub(/^#[0-9]+ +/, "", fn)
    sub(/ \(.*/, "", fn)
    if (fn ~ /futex|pthread_cond|pthread_join|__GI_|clone|start_thread|^testing::|^void testing::|^bool testing::|^main$|__libc|nanosleep/)
        next
    at = ""
    if (match($0, / at [^ ]+:[0-9]+$/)) {
        at = substr($0, RSTART + 4)
        sub(/.*\//, "", at)
    }
    line = line " " fn (at != "" ? "@" at : "")
}
END { flush() }
