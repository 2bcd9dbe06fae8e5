// search and paging tests follow
