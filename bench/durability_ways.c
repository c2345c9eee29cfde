// The ways to make small files durable with their names and metadata, timed
// on 1,000 files of 4,000 bytes in 20 directories (BENCHMARKS.md, "Batched
// flushes on Linux").  Build: cc -O2 -o ways bench/durability_ways.c;
// run: ./ways EMPTY_DIRECTORY MODE.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
// Ways to make 1,000 small files in 20 directories durable, names and metadata included:
// 0 fdatasync each, metadata not synced (the old way)
// 1 fdatasync each, times, then fsync each (per-file sync after the metadata)
// 2 fdatasync each, times, then fsync of each directory once complete
// 3 times after one syncfs per batch of 256 and one at the end (the new way)
static double now(void){struct timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec+t.tv_nsec/1e9;}
int main(int argc,char**argv){int mode=atoi(argv[2]);char buf[4000];memset(buf,'x',sizeof buf);char name[4096];
 struct timespec ts[2]={{1,0},{2,0}}; int fds[256]; int n=0; int anchor=open(argv[1],O_RDONLY);
 double t0=now();
 for(int d=0;d<20;d++){snprintf(name,sizeof name,"%s/d%d",argv[1],d);mkdir(name,0755);
  for(int i=0;i<50;i++){snprintf(name,sizeof name,"%s/d%d/f%d",argv[1],d,i);int fd=open(name,O_WRONLY|O_CREAT|O_EXCL,0644);write(fd,buf,sizeof buf);
   if(mode<3){fdatasync(fd);futimens(fd,ts);if(mode==1)fsync(fd);close(fd);}
   else{fds[n++]=fd;if(n==256){syncfs(anchor);for(int k=0;k<n;k++){futimens(fds[k],ts);close(fds[k]);}n=0;}}}
  if(mode==2){snprintf(name,sizeof name,"%s/d%d",argv[1],d);int dfd=open(name,O_RDONLY|O_DIRECTORY);fsync(dfd);close(dfd);}}
 if(mode==3){syncfs(anchor);for(int k=0;k<n;k++){futimens(fds[k],ts);close(fds[k]);}syncfs(anchor);}
 if(mode==2){int dfd=open(argv[1],O_RDONLY|O_DIRECTORY);fsync(dfd);close(dfd);}
 printf("mode %d: %.3f s\n",mode,now()-t0);}
