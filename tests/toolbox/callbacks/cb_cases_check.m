% What each callback of cb_cases_start saw.
check(isequal(b.UserData, {'1', '2', '3', '4', '5'}), 'every line once, in order, past the raising callback', ...
      '%s', strjoin(b.UserData, '|'));
[msg, id] = lastwarn();
check(strcmp(id, 'uartbox:callbackFailed') && ~isempty(strfind(msg, 'test:raised: raised on purpose')) ...
      && ~isempty(strfind(msg, 'COM2')), 'the raising callback told', '%s: %s', id, msg);
wait_bytes(c, 3, 5);
check(isequal(c.UserData, simseq(997, 3)) && c.NumBytesAvailable == 3, ...
      'the byte callbacks read every byte once, in order', '%d bytes, %d left', numel(c.UserData), c.NumBytesAvailable);
check(cb_deleting_calls == 1 && numel(engine_ports()) == 2, 'delete in the callback stopped them', ...
      '%d calls, ports %s', cb_deleting_calls, mat2str(engine_ports()));
expect_id = '';
try
  read(d, 1);
catch err
  expect_id = err.identifier;
end
check(strcmp(expect_id, 'uartbox:closed'), 'the object deleted in its callback is closed', '%s', expect_id);
configureCallback(b, 'off');
delete(c);
check(uartboxcallbacks() == 0, 'off and delete take the objects off the list');
clear b c d
check(isempty(engine_ports()), 'no port left open', '%s', mat2str(engine_ports()));
disp('the cases are checked');
