// go client: keep-alive GETs with net/http. With one connection the requests run one after the other;
// with more, one goroutine per connection runs its requests in turn.
//
//	goclient HOST PORT PATH CONNECTIONS REQUESTS
package main

import (
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
)

func main() {
	if len(os.Args) != 6 {
		fmt.Fprintf(os.Stderr, "usage: %s HOST PORT PATH CONNECTIONS REQUESTS\n", os.Args[0])
		os.Exit(2)
	}
	url := "http://" + os.Args[1] + ":" + os.Args[2] + os.Args[3]
	conns, _ := strconv.Atoi(os.Args[4])
	requests, _ := strconv.Atoi(os.Args[5])
	tr := &http.Transport{MaxIdleConns: conns, MaxIdleConnsPerHost: conns, MaxConnsPerHost: conns,
		DisableCompression: true}
	client := &http.Client{Transport: tr}
	var done, bad, failed, bytes int64
	var wg sync.WaitGroup
	for c := 0; c < conns; c++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			buf := make([]byte, 64*1024)
			for i := 0; i < requests; i++ {
				resp, err := client.Get(url)
				if err != nil {
					if atomic.AddInt64(&failed, 1) <= 5 {
						fmt.Fprintln(os.Stderr, "goclient:", err)
					}
					return
				}
				if resp.StatusCode != 200 {
					atomic.AddInt64(&bad, 1)
				}
				n, err := io.CopyBuffer(io.Discard, resp.Body, buf)
				resp.Body.Close()
				atomic.AddInt64(&bytes, n)
				if err == nil {
					atomic.AddInt64(&done, 1)
				}
			}
		}()
	}
	wg.Wait()
	ok := done == int64(conns*requests) && bad == 0
	fmt.Printf("{\"requests\": %d, \"bytes\": %d, \"bad_status\": %d, \"ok\": %t}\n", done, bytes, bad, ok)
	if !ok {
		os.Exit(1)
	}
}
