// The posix form of an open record folder, shared by folders.cpp, which
// opens it, and files.cpp, which creates and names records relative to it.
#ifndef ZENTOR_POSIX_FOLDER_H
#define ZENTOR_POSIX_FOLDER_H

struct PlatFolder {
  int fd;  // an O_DIRECTORY descriptor; every record operation is relative to it
};

#endif
