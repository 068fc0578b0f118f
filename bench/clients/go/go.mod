module telkbench/goclient

go 1.19
