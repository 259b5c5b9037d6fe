function line = port_request(port, text, answer)
  % Sends one protocol line through the uartbox function port and returns
  % the first answer line (without its LF) that matches the regular
  % expression answer; lines of a stream still coming are skipped.
  port(uint8([text, 10]));
  buf = zeros(1, 0);
  t0 = tic;
  while toc(t0) < 5
    buf = [buf, port([])];
    ends = find(buf == 10);
    starts = [1, ends(1:end - 1) + 1];
    for k = 1:numel(ends)
      line = char(buf(starts(k):ends(k) - 1));
      if ~isempty(regexp(line, answer, 'once'))
        return;
      end
    end
    pause(0.02);
  end
  line = sprintf('<no answer after 5 s, %d bytes>', numel(buf));
end
