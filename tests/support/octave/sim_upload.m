function reply = sim_upload(n, seed)
  % Sends n bytes of the seeded sequence after a RECV request and returns
  % the simulator's verdict line (RECV OK n, or RECV BAD n at i).
  sim_send(uint8(sprintf('RECV %d %d\n', n, seed)));
  sim_send(uint8(simseq(n, seed)));
  [buf, ok] = read_until(@(b) any(b == 10), 5);
  reply = strtrim(char(buf));
end
