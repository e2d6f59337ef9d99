/* SPDX-License-Identifier: Apache-2.0 */
/* The floor the console's per-line cost is measured against: the least any console can do per line, namely
   write and flush the prompt, read a line with getline, copy it into a fresh buffer that is kept for the rest
   of the process, and hand that to the shell. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int sh_process_command(int unit, char *cmd);

int main(void)
{
    char *line = NULL;
    size_t capacity = 0;
    for (;;) {
        fputs("BCM.0> ", stdout);
        fflush(stdout);
        ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0)
            break;
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        char *copy = malloc((size_t)length + 1);
        if (copy == NULL)
            return 1;
        memcpy(copy, line, (size_t)length + 1);
        sh_process_command(0, copy);
    }
    free(line);
    return 0;
}
