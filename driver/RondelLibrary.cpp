// The driver library's own translation unit. Loading the library starts
// nothing: the kit comes up when the first controller handler is created.
