% A session through the installed package against uartsim on COM1, after
% the checks that the package's files are the ones found. Prints one line
% per step for package.sh to compare.
printf('which: %s\n', which('uartbox'));
text = help('uartbox');
printf('help: %s\n', strtrim(strtok(text, "\n")));

p = uartboxports();
printf('ports: COM1 %s\n', p(strcmp({p.name}, 'COM1')).state);
uartbox('COM1', 115200, 8, 0, 1, 0, 20);
printf('reply: %s\n', sim_request('PING'));

sim_send(uint8(sprintf('BURST 5000 7\n')));
[buf, ok] = read_until(@(b) numel(b) >= 5000, 10);
if isequal(buf, simseq(5000, 7))
  disp('burst: 5000 bytes in order');
else
  printf('burst: got %d bytes, not the sequence\n', numel(buf));
end

printf('upload: %s\n', sim_upload(4096, 9));

[cts, dsr, ring, cd] = uartbox;
printf('flags: %g %g %g %g\n', cts, dsr, ring, cd);
clear uartbox
disp('cleared');

% The port object, from the package's folder, over its own copy.
p = uartboxport('COM1', 115200);
package = fileparts(fileparts(which('uartbox')));   % above its architecture's folder
printf('object: %s, from the package %d\n', writeread(p, 'PING'), ...
       strncmp(which('uartboxport'), package, numel(package)));
clear p
disp('object cleared');
