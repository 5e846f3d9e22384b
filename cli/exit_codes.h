#pragma once
// What the qzr program's exit status means; the man page and --help list the same.

enum QzrExitCode : int {
    QZR_EXIT_OK = 0,             // confirmed (send); stopped as asked (listen)
    QZR_EXIT_GIVEN_UP = 1,       // the command was given up without confirmation
    QZR_EXIT_NETWORK = 2,        // the sockets could not be made or bound, or a send failed
    QZR_EXIT_USAGE = 64,         // the command line is wrong
    QZR_EXIT_NO_INPUT = 66,      // the file to send cannot be read
    QZR_EXIT_CANNOT_SAVE = 73,   // the folder given to --save cannot be written
    QZR_EXIT_INTERRUPTED = 130,  // send: stopped by a signal before the outcome
};
